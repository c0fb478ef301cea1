ALTER TABLE matchmakers DROP COLUMN pin_code;
