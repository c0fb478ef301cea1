ALTER TABLE matchmakers ADD COLUMN allocated_energy_configured INTEGER NOT NULL DEFAULT 0;
