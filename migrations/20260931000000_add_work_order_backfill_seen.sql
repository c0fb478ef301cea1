ALTER TABLE match_work_orders ADD COLUMN initiator_backfill_seen INTEGER NOT NULL DEFAULT 0;
ALTER TABLE match_work_orders ADD COLUMN target_backfill_seen INTEGER NOT NULL DEFAULT 0;
