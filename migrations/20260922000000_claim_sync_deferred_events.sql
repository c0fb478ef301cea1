ALTER TABLE sync_deferred_events ADD COLUMN claimed_at TEXT;
CREATE INDEX IF NOT EXISTS idx_sync_deferred_claimable
    ON sync_deferred_events (sender_id, quarantined_at, claimed_at, next_attempt_at);
