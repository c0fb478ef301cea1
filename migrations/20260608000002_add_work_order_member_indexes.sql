CREATE INDEX IF NOT EXISTS idx_work_orders_initiator_member ON match_work_orders (initiator_member_id);
CREATE INDEX IF NOT EXISTS idx_work_orders_target_member ON match_work_orders (target_member_id);
