-- An existing value, whatever it is, stays as it was.
INSERT OR IGNORE INTO settings (key, value) VALUES ('work_order_sync_enabled', '1');
