CREATE INDEX IF NOT EXISTS idx_notifications_read_created ON notifications (is_read, created_at);
