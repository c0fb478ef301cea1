ALTER TABLE applied_sync_events ADD COLUMN client_uid TEXT;
CREATE INDEX IF NOT EXISTS idx_applied_sync_events_client_uid ON applied_sync_events (client_uid, lamport_clock);
