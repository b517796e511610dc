-- database: COLLATION UTF8BIN
-- A binary collation orders by code points; the case rule still folds every letter.
CREATE TABLE words (w VARCHAR(10) PRIMARY KEY);
INSERT INTO words VALUES ('b'), ('Á'), ('a'), ('Z'), ('é');
INSERT INTO words VALUES ('á');
> #-193
SELECT w FROM words ORDER BY w;
> a
> b
> Z
> Á
> é
SELECT count(*) FROM words WHERE w = 'e';
> 0
