ALTER TABLE members ADD COLUMN last_active_at TEXT;
CREATE INDEX IF NOT EXISTS idx_members_last_active_at ON members (last_active_at);
