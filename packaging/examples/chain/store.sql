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
-- A link that goes silent (a WAN line down, not closed) is given up within
-- half a minute and tried again, instead of after TCP's quarter of an hour:
-- a connection gets 10 s, an idle one is probed after 10 s, 3 times 5 s
-- apart, and unacknowledged data is given up after 30 s. The same keys in
-- headoffice, which come after these, take precedence.
SELECT 'connect_timeout=10 keepalives=1 keepalives_idle=10 keepalives_interval=5 keepalives_count=3 '
       'tcp_user_timeout=30000 ' || :'headoffice' AS connection \gset
CREATE SUBSCRIPTION :"subscription" CONNECTION :'connection' PUBLICATION :"publication";
