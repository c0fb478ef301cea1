-- Rows older than the column count as settled: they are never handed to sync.
ALTER TABLE activity_logs ADD COLUMN sync_published_at TEXT;
UPDATE activity_logs SET sync_published_at = created_at;
CREATE INDEX IF NOT EXISTS idx_activity_logs_sync_pending ON activity_logs (id) WHERE sync_published_at IS NULL;
