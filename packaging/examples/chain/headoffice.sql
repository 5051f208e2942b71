-- At head office, once per store: what that store's copy receives, its own
-- rows and the chain's ('*'), and nothing of the other stores'.
--   psql -d shop -v store=north-12 -f headoffice.sql
-- Head office's server runs with wal_level = logical, and max_wal_senders
-- and max_replication_slots of at least the number of stores (one
-- subscription each). The stores connect as the role chain_replica (made
-- once: createuser --replication --pwprompt chain_replica), or as the role
-- named with -v replica=NAME.
\if :{?replica}
\else
\set replica chain_replica
\endif
-- The publication's name: prices_ and the store's name in lower case, other
-- characters than letters and digits as _ (as the store's subscription and
-- its replication slot are named).
SELECT 'prices_' || regexp_replace(lower(:'store'), '[^a-z0-9]', '_', 'g') AS publication \gset
CREATE PUBLICATION :"publication" FOR TABLE prices WHERE (store = :'store' OR store = '*');
GRANT SELECT ON prices TO :"replica";
