-- database: COLLATION UCA, ACCENT FRENCH
-- UCA takes the database's accent choice; French weighs accents from the end of the word.
CREATE TABLE words (w VARCHAR(10) PRIMARY KEY);
INSERT INTO words VALUES ('côté'), ('cote'), ('coté'), ('côte'), ('COTE');
> #-193
INSERT INTO words VALUES ('côté'), ('cote'), ('coté'), ('côte');
SELECT w FROM words ORDER BY w;
> cote
> côte
> coté
> côté
SELECT count(*) FROM words WHERE w = 'COTE' OR w LIKE 'co%';
> 2
SELECT min(w), max(w) FROM words;
> cote|côté
