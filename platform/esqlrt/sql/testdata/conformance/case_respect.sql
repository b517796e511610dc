-- database: CASE RESPECT
-- A case-sensitive database compares, sorts, keys and matches by the letters as written.
CREATE TABLE people (name VARCHAR(20) PRIMARY KEY, note VARCHAR(20));
INSERT INTO people VALUES ('abc', 'x'), ('ABC', 'y'), ('élan', 'z'), ('ÉLAN', 'w');
SELECT note FROM people WHERE name = 'ABC';
> y
SELECT count(*) FROM people WHERE name LIKE 'a%' OR name LIKE 'é%';
> 2
-- The collation's order: lower case just before its upper case, letters before case.
SELECT name FROM people ORDER BY name;
> abc
> ABC
> élan
> ÉLAN
SELECT CASE WHEN 'a' < 'B' THEN 1 ELSE 0 END, CASE WHEN 'abc' = 'ABC' THEN 1 ELSE 0 END, CASE WHEN 'Ab' < 'ac' THEN 1 ELSE 0 END;
> 1|0|1
-- Accents do not count in a dictionary collation, case still does.
INSERT INTO people VALUES ('elan', 'u');
> #-193
SELECT note FROM people WHERE name = 'Élan';
SELECT note FROM people WHERE name = 'ELAN';
> w
-- Trailing blanks count without blank padding.
SELECT count(*) FROM people WHERE name = 'abc ';
> 0
INSERT INTO people VALUES ('abc ', 'v');
