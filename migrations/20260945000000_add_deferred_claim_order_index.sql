-- The claim takes a sender's first claimable row in the order "never scheduled first, then the
-- oldest": with the order in an index it walks that order and stops at the first row that passes
-- the filters, instead of reading and sorting every queued row of the sender for each claim.
CREATE INDEX IF NOT EXISTS idx_sync_deferred_claim_order
    ON sync_deferred_events (sender_id, quarantined_at, (next_attempt_at IS NULL) DESC, created_at);
