-- The agency's charts: the AI activity of recent days read from a range of one index, and the
-- client ids of the work orders in given states, each side from an index alone.
CREATE INDEX IF NOT EXISTS idx_interaction_logs_day_action ON interaction_logs (date(created_at), action_type);
CREATE INDEX IF NOT EXISTS idx_work_orders_status_initiator_uid ON match_work_orders (status, initiator_client_uid);
CREATE INDEX IF NOT EXISTS idx_work_orders_status_target_uid ON match_work_orders (status, target_client_uid);
