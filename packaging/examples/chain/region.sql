-- A regional server between head office and its stores: it subscribes to
-- every price at head office, and publishes to each of its stores that
-- store's rows and the chain's, as head office would. Head office then has
-- one subscription per region instead of one per store (its WAL senders,
-- slots and decoding per region); each store subscribes to its region.
--
-- At head office, once (a publication of the whole table, for the regions):
--   psql -d shop -f region.sql
-- In the region's server (wal_level = logical, max_wal_senders and
-- max_replication_slots of at least its stores), after prices.sql:
--   psql -d shop -v region=north \
--        -v headoffice='host=ho.example.com dbname=shop user=chain_replica sslmode=verify-full sslrootcert=/etc/ssl/certs/head-office-ca.pem' \
--        -f region.sql
-- then, with the stores' replication role made there as at head office
-- (createuser --replication --pwprompt chain_replica), for each of its stores:
--   psql -d shop -v store=north-12 -f headoffice.sql
-- and in the store, store.sql with headoffice= the region's server.
-- The region's server holds the whole chain's prices; a store's copy only
-- its own rows and the chain's.
\if :{?region}
-- The same keep-alives and time-outs as a store's subscription (store.sql).
SELECT 'prices_region_' || regexp_replace(lower(:'region'), '[^a-z0-9]', '_', 'g') AS subscription,
       'connect_timeout=10 keepalives=1 keepalives_idle=10 keepalives_interval=5 keepalives_count=3 '
       'tcp_user_timeout=30000 ' || :'headoffice' AS connection \gset
CREATE SUBSCRIPTION :"subscription" CONNECTION :'connection' PUBLICATION prices_all;
\else
-- (The regions connect as chain_replica, or the role named with -v replica=NAME.)
\if :{?replica}
\else
\set replica chain_replica
\endif
CREATE PUBLICATION prices_all FOR TABLE prices;
GRANT SELECT ON prices TO :"replica";
\endif
