-- An envelope held because the client's row here names another holder than the event speaks for:
-- the client it waits for and the holder that row named when it was held (NULL: no row), so that
-- it is retried only once the row changes holder.
ALTER TABLE sync_held_envelopes ADD COLUMN waiting_client_uid TEXT;
ALTER TABLE sync_held_envelopes ADD COLUMN waiting_owner INTEGER;
