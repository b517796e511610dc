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
