-- A case-insensitive database (as made by default): character columns compare, sort and key
-- ignoring case; the value keeps the case it was given.
CREATE TABLE people (name VARCHAR(20) PRIMARY KEY, email CHAR(30) UNIQUE, note LONG VARCHAR);
INSERT INTO people VALUES ('abc', 'a@x', 'first');
INSERT INTO people VALUES ('ABC', 'b@x', 'second');
> #-193
INSERT INTO people VALUES ('Bert', 'A@X', 'third');
> #-196
INSERT INTO people VALUES ('Bert', 'bert@x', 'Third'), ('carl', 'c@x', 'THIRD');
SELECT name FROM people WHERE name = 'ABC';
> abc
SELECT name FROM people WHERE email = 'BERT@X' AND note = 'third';
> Bert
SELECT name FROM people ORDER BY name;
> abc
> Bert
> carl
SELECT name FROM people WHERE name > 'B' AND name < 'C' ORDER BY name DESC;
> Bert
SELECT count(DISTINCT note) FROM people;
> 2
SELECT name FROM people WHERE name IN ('CARL', 'bErT') ORDER BY 1;
> Bert
> carl
SELECT name FROM people WHERE name LIKE 'B%';
> Bert
UPDATE people SET name = 'CARL' WHERE name = 'carl';
SELECT name FROM people WHERE name = 'carl';
> CARL
UPDATE people SET name = 'ABC' WHERE name = 'Bert';
> #-193

-- An index keys by the same rule.
CREATE TABLE codes (id INTEGER PRIMARY KEY, code VARCHAR(5));
CREATE UNIQUE INDEX codes_code ON codes (code);
INSERT INTO codes VALUES (1, 'xy');
INSERT INTO codes VALUES (2, 'XY');
> #-196

-- Texts apart from any column compare by the same rule.
SELECT CASE WHEN 'a' < 'B' THEN 1 ELSE 0 END, CASE WHEN 'abc' = 'ABC' THEN 1 ELSE 0 END, CASE WHEN 'b' >= 'A' THEN 1 ELSE 0 END;
> 1|1|1
SELECT count(*) FROM people WHERE 'X' = 'x';
> 3

-- Every letter of the character set folds, not only A to Z: keys, =, ORDER BY, LIKE, DISTINCT.
CREATE TABLE words (w VARCHAR(20) PRIMARY KEY, n INT);
INSERT INTO words VALUES ('élan', 1), ('Zoë', 2), ('ŠKODA', 3), ('œuvre', 4), ('ÿes', 5), ('apple', 6);
INSERT INTO words VALUES ('ÉLAN', 7);
> #-193
INSERT INTO words VALUES ('škoda', 8);
> #-193
INSERT INTO words VALUES ('Œuvre', 9);
> #-193
INSERT INTO words VALUES ('Ÿes', 10);
> #-193
SELECT n FROM words WHERE w = 'ÉLAN';
> 1
SELECT n FROM words WHERE w IN ('zoË', 'škoda', 'ŒUVRE', 'ŸES') ORDER BY n;
> 2
> 3
> 4
> 5
-- Letters sort in the collation's order (1252LATIN1: the dictionary's), not by their code points.
SELECT w FROM words ORDER BY w;
> apple
> élan
> œuvre
> ŠKODA
> ÿes
> Zoë
SELECT min(w), max(w) FROM words;
> apple|Zoë
SELECT w FROM words WHERE w > 'e' AND w < 'T' ORDER BY w DESC;
> ŠKODA
> œuvre
> élan
SELECT w FROM words WHERE w LIKE 'É%' OR w LIKE 'Œ_vre' OR w LIKE 'šk_da' ORDER BY n;
> élan
> ŠKODA
> œuvre
CREATE TABLE tags (t VARCHAR(10));
INSERT INTO tags VALUES ('Été'), ('ÉTÉ'), ('été'), ('ete');
-- A dictionary collation weighs no accent: keys, =, DISTINCT, GROUP BY and LIKE agree.
SELECT count(DISTINCT t) FROM tags;
> 1
SELECT count(*) FROM tags GROUP BY t ORDER BY 1;
> 4
SELECT CASE WHEN 'é' = 'É' THEN 1 ELSE 0 END, CASE WHEN 'Ÿ' = 'ÿ' THEN 1 ELSE 0 END, CASE WHEN 'à' = 'Á' THEN 1 ELSE 0 END, CASE WHEN 'à' < 'B' THEN 1 ELSE 0 END;
> 1|1|1|1
SELECT n FROM words WHERE w = 'elan';
> 1
INSERT INTO words VALUES ('elan', 11);
> #-193
SELECT n FROM words WHERE w LIKE 'e%' OR w LIKE 'y%' ORDER BY n;
> 1
> 5
SELECT count(*) FROM words WHERE w LIKE '[a-f]%';
> 2
-- Punctuation and digits keep the collation's order too.
CREATE TABLE marks (m VARCHAR(10));
INSERT INTO marks VALUES ('b'), ('_a'), ('1'), ('a-b'), ('A'), ('ab'), (' z');
SELECT m FROM marks ORDER BY m;
>  z
> _a
> 1
> A
> a-b
> ab
> b
