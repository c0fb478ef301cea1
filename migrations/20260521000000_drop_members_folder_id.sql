ALTER TABLE members DROP COLUMN folder_id;
