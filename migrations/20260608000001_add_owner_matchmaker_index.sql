CREATE INDEX IF NOT EXISTS idx_work_orders_owner_matchmaker ON match_work_orders (owner_matchmaker_id);
