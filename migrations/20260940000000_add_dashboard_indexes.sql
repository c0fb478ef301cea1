-- The dashboards' reads of one matchmaker's clients: their client ids for the work-order joins and
-- their education for the pie, each from the index alone; and the agency-wide education pie.
CREATE INDEX IF NOT EXISTS idx_members_matchmaker_client_uid ON members (matchmaker_id, client_uid);
CREATE INDEX IF NOT EXISTS idx_members_matchmaker_education ON members (matchmaker_id, highest_education);
CREATE INDEX IF NOT EXISTS idx_members_education ON members (highest_education);
-- The audit log filtered by account and event type, newest first.
CREATE INDEX IF NOT EXISTS idx_audit_log_matcher_event_created ON audit_log (matcher_db_id, event_type, created_at);
