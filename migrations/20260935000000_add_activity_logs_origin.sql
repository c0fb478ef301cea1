ALTER TABLE activity_logs ADD COLUMN origin TEXT NOT NULL DEFAULT 'local';
