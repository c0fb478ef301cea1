-- A service record names itself on every device that holds its client: the records travel with
-- the client's event and land once per uid. Records written before this column have none and stay
-- on the device that wrote them.
ALTER TABLE service_records ADD COLUMN record_uid TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_service_records_uid ON service_records (record_uid);
