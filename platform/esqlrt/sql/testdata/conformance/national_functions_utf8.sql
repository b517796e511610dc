-- database: COLLATION UCA
-- UPPER, LOWER, UCASE and LCASE in a database of UTF-8 change the case of every letter that has a
-- simple other case, beyond ASCII too: one character for one, so ß stays.
CREATE TABLE u (id INTEGER PRIMARY KEY, c VARCHAR(10), n NVARCHAR(10));
INSERT INTO u VALUES (1, 'äöüσ', N'Straße');
SELECT UPPER(c), LOWER('ÄÖÜΣ'), UCASE(n), LCASE(n), LENGTH(UPPER(n)), SUBSTR(UPPER(c), 2, 2) FROM u;
> ÄÖÜΣ|äöüσ|STRAßE|straße|6|ÖÜ
SELECT id FROM u WHERE UPPER(c) = 'ÄÖÜΣ' AND LOWER(n) = 'straße';
> 1
