ALTER TABLE activity_logs ADD COLUMN sync_event_uid TEXT;
