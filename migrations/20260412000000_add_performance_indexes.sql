CREATE INDEX IF NOT EXISTS idx_work_orders_updated_at ON match_work_orders (updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_work_orders_status ON match_work_orders (status);
CREATE INDEX IF NOT EXISTS idx_interaction_logs_matchmaker_created ON interaction_logs (matchmaker_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_error_logs_synced_created ON error_logs (synced, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_tracking_events_synced_created ON tracking_events (synced, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_match_applications_status ON match_applications (status);
