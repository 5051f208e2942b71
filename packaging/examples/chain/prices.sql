-- The chain's prices, made alike at head office and in every store (a
-- subscription copies rows into a table the store already has):
--   psql -d shop -f prices.sql
-- One row per item for every store (store '*'), and a row of a store's own
-- where its price differs. Head office writes; a store only reads.
CREATE TABLE prices (
    store       VARCHAR(32)   NOT NULL,
    code        VARCHAR(64)   NOT NULL,
    description VARCHAR(200)  NOT NULL,
    price       NUMERIC(10,4) NOT NULL,
    PRIMARY KEY (store, code)
);
