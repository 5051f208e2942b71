-- In the store, after prices.sql: subscribe to head office's publication for
-- this store. Its rows arrive at once, every change after within a second or
-- so; while head office cannot be reached the store keeps its copy and the
-- subscription catches up when the link is back.
--   psql -d shop -v store=north-12 \
--        -v headoffice='host=ho.example.com dbname=shop user=chain_replica sslmode=verify-full sslrootcert=/etc/ssl/certs/head-office-ca.pem' \
--        -f store.sql
-- The password is not in the connection string: it is in the store server's
-- ~postgres/.pgpass (mode 0600), "ho.example.com:5432:shop:chain_replica:PASSWORD".
-- The subscription's name, and its replication slot's at head office: as
-- the publication's (letters and digits of the store's name, the rest as _).
SELECT 'prices_' || regexp_replace(lower(:'store'), '[^a-z0-9]', '_', 'g') AS publication \gset
\set subscription :publication
CREATE SUBSCRIPTION :"subscription" CONNECTION :'headoffice' PUBLICATION :"publication";
