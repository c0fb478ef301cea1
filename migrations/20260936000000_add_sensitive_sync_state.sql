ALTER TABLE members ADD COLUMN sensitive_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE members ADD COLUMN sensitive_sync_pending TEXT;
