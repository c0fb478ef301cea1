-- Every stored role becomes valid first, so that the update trigger never blocks an existing row.
UPDATE matchmakers SET role = '红娘' WHERE role NOT IN ('红娘', '管理员');

CREATE TRIGGER IF NOT EXISTS trg_matchmakers_role_check_insert
BEFORE INSERT ON matchmakers
WHEN NEW.role NOT IN ('红娘', '管理员')
BEGIN
    SELECT RAISE(ABORT, 'matchmakers.role must be 红娘 or 管理员');
END;

CREATE TRIGGER IF NOT EXISTS trg_matchmakers_role_check_update
BEFORE UPDATE ON matchmakers
WHEN NEW.role NOT IN ('红娘', '管理员')
BEGIN
    SELECT RAISE(ABORT, 'matchmakers.role must be 红娘 or 管理员');
END;
