ALTER TABLE match_work_orders ADD COLUMN notes TEXT;
