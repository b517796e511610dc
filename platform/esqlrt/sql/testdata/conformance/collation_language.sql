-- database: COLLATION 1252SWEFIN
-- A collation named for a language takes its order: in Swedish, å, ä and ö are letters after z, not
-- accented a and o.
CREATE TABLE words (w VARCHAR(10) PRIMARY KEY);
INSERT INTO words VALUES ('öl'), ('zebra'), ('ol'), ('år'), ('ar'), ('Émile');
SELECT w FROM words ORDER BY w;
> ar
> Émile
> ol
> zebra
> år
> öl
INSERT INTO words VALUES ('OL');
> #-193
INSERT INTO words VALUES ('Ol'), ('ÖL');
> #-193
SELECT count(*) FROM words WHERE w LIKE 'o%';
> 1
SELECT count(*) FROM words WHERE w LIKE 'e%';
> 1
