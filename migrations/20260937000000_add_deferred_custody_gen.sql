ALTER TABLE sync_deferred_events ADD COLUMN custody_gen INTEGER NOT NULL DEFAULT 0;
