DROP INDEX IF EXISTS idx_members_status_city;
DROP INDEX IF EXISTS idx_members_gender_city;
DROP INDEX IF EXISTS idx_members_search;

UPDATE members SET current_residence = city
WHERE current_residence IS NULL OR current_residence = '';

ALTER TABLE members DROP COLUMN city;

CREATE INDEX IF NOT EXISTS idx_members_status_residence ON members (status, current_residence);
CREATE INDEX IF NOT EXISTS idx_members_gender_residence ON members (gender, current_residence);
CREATE INDEX IF NOT EXISTS idx_members_search ON members (gender, status, current_residence);
