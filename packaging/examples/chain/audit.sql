-- Head office's audit database for the chain's bridges (PostgreSQL), as the
-- DBA sets it up: the two tables the bridges write, owned by the DBA; one
-- role per store that may only add rows under its own store's name; and a
-- role for reports that may read every row. No store can read, change,
-- delete or truncate another store's rows, nor forge a row in its name.
--
-- Once, as the owner of the audit database:
--   psql -d audit -f audit.sql
-- Then once per store (its role logs in; give it a password with \password):
--   psql -d audit -v store=north-12 -v role=kestrel_north12 -f audit.sql
--   psql -d audit -c '\password kestrel_north12'
-- and a reporting user:
--   createuser --pwprompt --role=kestrel_audit_readers head_office_reports
--
-- The store's bridge: --audit postgresql://kestrel_north12@HEAD-OFFICE/audit
-- --store north-12. It finds the tables made and needs nothing but INSERT;
-- set audit-keep-days = 0 at the stores (a store's role may not delete)
-- and prune at head office, as the tables' owner, e.g. daily:
--   DELETE FROM kestrel_lookups WHERE at < now() - interval '400 days';
--   DELETE FROM kestrel_bridge_runs WHERE at < now() - interval '400 days';
\set ON_ERROR_STOP on

CREATE TABLE IF NOT EXISTS kestrel_lookups (at timestamp(3) NOT NULL, device bytea NOT NULL,
    device_name bytea NOT NULL, model bytea NOT NULL, code bytea NOT NULL, outcome text NOT NULL,
    shown bytea NOT NULL, ms double precision NOT NULL, store text NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS kestrel_lookups_at ON kestrel_lookups (at);
CREATE INDEX IF NOT EXISTS kestrel_lookups_code ON kestrel_lookups (code, at);
CREATE INDEX IF NOT EXISTS kestrel_lookups_outcome ON kestrel_lookups (outcome, at);
CREATE INDEX IF NOT EXISTS kestrel_lookups_store ON kestrel_lookups (store, at);
CREATE TABLE IF NOT EXISTS kestrel_bridge_runs (at timestamp(3) NOT NULL, event text NOT NULL,
    store text NOT NULL DEFAULT '');

-- Which store each store's role writes for.
CREATE TABLE IF NOT EXISTS kestrel_store_roles (role name PRIMARY KEY, store text NOT NULL UNIQUE);

SELECT 'CREATE ROLE kestrel_stores NOLOGIN'
    WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kestrel_stores') \gexec
SELECT 'CREATE ROLE kestrel_audit_readers NOLOGIN'
    WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kestrel_audit_readers') \gexec

-- The store of the role that logged in (NULL for any other role), read with
-- the owner's rights: the stores' roles cannot read the list itself.
CREATE OR REPLACE FUNCTION kestrel_own_store() RETURNS text
    LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp
    AS $$ SELECT store FROM public.kestrel_store_roles WHERE role = session_user $$;
REVOKE ALL ON FUNCTION kestrel_own_store() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION kestrel_own_store() TO kestrel_stores;

REVOKE ALL ON kestrel_lookups, kestrel_bridge_runs, kestrel_store_roles FROM PUBLIC;
GRANT INSERT ON kestrel_lookups, kestrel_bridge_runs TO kestrel_stores;
GRANT SELECT ON kestrel_lookups, kestrel_bridge_runs TO kestrel_audit_readers;

-- Row by row: a store's role adds rows under its own store's name only; the
-- readers see every row. The owner (head office's pruning) is not bound.
ALTER TABLE kestrel_lookups ENABLE ROW LEVEL SECURITY;
ALTER TABLE kestrel_bridge_runs ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS store_adds_its_own ON kestrel_lookups;
CREATE POLICY store_adds_its_own ON kestrel_lookups FOR INSERT TO kestrel_stores
    WITH CHECK (store = kestrel_own_store());
DROP POLICY IF EXISTS readers_see_all ON kestrel_lookups;
CREATE POLICY readers_see_all ON kestrel_lookups FOR SELECT TO kestrel_audit_readers USING (true);
DROP POLICY IF EXISTS store_adds_its_own ON kestrel_bridge_runs;
CREATE POLICY store_adds_its_own ON kestrel_bridge_runs FOR INSERT TO kestrel_stores
    WITH CHECK (store = kestrel_own_store());
DROP POLICY IF EXISTS readers_see_all ON kestrel_bridge_runs;
CREATE POLICY readers_see_all ON kestrel_bridge_runs FOR SELECT TO kestrel_audit_readers USING (true);

-- With -v store=NAME -v role=ROLE: that store's role.
\if :{?store}
SELECT format('CREATE ROLE %I LOGIN IN ROLE kestrel_stores', :'role')
    WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'role') \gexec
INSERT INTO kestrel_store_roles (role, store) VALUES (:'role', :'store')
    ON CONFLICT (role) DO UPDATE SET store = EXCLUDED.store;
\endif
