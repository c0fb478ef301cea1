-- has_house, has_car and is_state_employee hold NULL for an answer not given yet (待确认). The
-- columns were NOT NULL DEFAULT 0, which SQLite cannot relax in place. Rebuilding members would
-- drop it under foreign keys that stay on during a migration: the tables that cascade from it would
-- lose their rows and the work orders and applications that reference it would block the drop.
-- Each column is instead renamed aside, added again as a plain nullable INTEGER under its own name,
-- filled from the old one (every stored 0 stays 0: an old row's "no" cannot be told from "not
-- known") and the old one dropped. No row of members or of any other table is deleted or moved:
-- ids, the AUTOINCREMENT high-water mark, indexes and triggers are untouched. The three columns
-- now come last in the table; every reader names its columns.

ALTER TABLE members RENAME COLUMN has_house TO has_house_not_null;
ALTER TABLE members ADD COLUMN has_house INTEGER;
UPDATE members SET has_house = has_house_not_null;
ALTER TABLE members DROP COLUMN has_house_not_null;

ALTER TABLE members RENAME COLUMN has_car TO has_car_not_null;
ALTER TABLE members ADD COLUMN has_car INTEGER;
UPDATE members SET has_car = has_car_not_null;
ALTER TABLE members DROP COLUMN has_car_not_null;

ALTER TABLE members RENAME COLUMN is_state_employee TO is_state_employee_not_null;
ALTER TABLE members ADD COLUMN is_state_employee INTEGER;
UPDATE members SET is_state_employee = is_state_employee_not_null;
ALTER TABLE members DROP COLUMN is_state_employee_not_null;
