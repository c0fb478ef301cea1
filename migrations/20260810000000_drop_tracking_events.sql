DROP INDEX IF EXISTS idx_tracking_events_name;
DROP INDEX IF EXISTS idx_tracking_events_synced_created;
DROP TABLE IF EXISTS tracking_events;
