ALTER TABLE sync_deferred_events ADD COLUMN reason TEXT;
ALTER TABLE sync_deferred_events ADD COLUMN next_attempt_at TEXT;
ALTER TABLE sync_deferred_events ADD COLUMN quarantined_at TEXT;
-- Until now the queue only held events waiting for a peer's rotated key.
UPDATE sync_deferred_events SET reason = 'key_rotation';
CREATE INDEX IF NOT EXISTS idx_sync_deferred_retry ON sync_deferred_events (sender_id, quarantined_at, next_attempt_at);
