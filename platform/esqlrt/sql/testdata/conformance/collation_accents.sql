-- database: COLLATION UCA, ACCENT RESPECT, CASE RESPECT
-- UCA respecting accents and case: each counts, after the letters themselves.
CREATE TABLE words (w VARCHAR(10) PRIMARY KEY);
INSERT INTO words VALUES ('elana'), ('Élan'), ('élan'), ('elan'), ('Elan');
SELECT w FROM words ORDER BY w;
> elan
> Elan
> élan
> Élan
> elana
SELECT count(*) FROM words WHERE w = 'ELAN' OR w = 'élan';
> 1
SELECT count(*) FROM words WHERE w LIKE 'e%';
> 2
