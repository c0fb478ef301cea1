ALTER TABLE sync_metadata ADD COLUMN key_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sync_metadata ADD COLUMN key_rotation_at TEXT;
