-- The first backfill matched the prefixes without trimming, so a reason led by white space
-- (a full-width space, say) fell into 'other'. The reason text itself stays unchanged.
UPDATE match_work_orders SET termination_reason_code =
    CASE substr(trim(termination_reason, char(32, 9, 10, 13, 160, 12288)), 1, 4)
        WHEN '对方拒绝' THEN 'peer_declined'
        WHEN '客户取消' THEN 'client_cancelled'
        WHEN '退费关闭' THEN 'refund_closed'
        ELSE 'other'
    END
WHERE termination_reason_code = 'other'
  AND termination_reason IS NOT NULL;
