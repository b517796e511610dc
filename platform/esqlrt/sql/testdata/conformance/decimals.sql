-- NUMERIC and DECIMAL keep every digit they are given, whatever the count: stored, compared,
-- sorted, keyed, computed and summed exactly, never through a double. A column keeps its values
-- to its scale (cut, not rounded); an integer part too long is an overflow.
CREATE TABLE money (id INTEGER PRIMARY KEY, n NUMERIC(20,2), d DECIMAL(30,10));
INSERT INTO money VALUES (1, 12345678901234567.89, 1234567890.0123456789);
INSERT INTO money VALUES (2, '12345678901234567.88', -0.0000000001);
INSERT INTO money (id, n) VALUES (3, -99999999999999999.99);
SELECT id, n, d FROM money ORDER BY id;
> 1|12345678901234567.89|1234567890.0123456789
> 2|12345678901234567.88|-0.0000000001
> 3|-99999999999999999.99|NULL
INSERT INTO money (id, n) VALUES (4, 1.999);
UPDATE money SET d = 0.12345678901 WHERE id = 4;
SELECT n, d FROM money WHERE id = 4;
> 1.99|0.1234567890
INSERT INTO money (id, n) VALUES (5, 1234567890123456789.9);
> #-158
UPDATE money SET n = n * 100 WHERE id = 1;
> #-158
INSERT INTO money (id, n) VALUES (5, 'ten');
> #-157
DELETE FROM money WHERE id = 4;

-- Comparisons go by the value, to the last digit, against literals, host values and columns.
SELECT id FROM money WHERE n = 12345678901234567.89;
> 1
SELECT id FROM money WHERE n = '12345678901234567.890';
> 1
SELECT id FROM money WHERE n > 12345678901234567.88 OR d < 0 ORDER BY id;
> 1
> 2
SELECT id FROM money WHERE n BETWEEN -100000000000000000 AND 12345678901234567.885 ORDER BY id;
> 2
> 3
SELECT a.id, b.id FROM money a JOIN money b ON a.n < b.n ORDER BY 1, 2;
> 2|1
> 3|1
> 3|2
SELECT min(n), max(n) FROM money;
> -99999999999999999.99|12345678901234567.89

-- Sorting is by value, not by the text.
CREATE TABLE prices (p DECIMAL(10,2));
INSERT INTO prices VALUES (10.5), (9.25), (-3), (100), (0.07), (-10.5);
SELECT p FROM prices ORDER BY p;
> -10.50
> -3.00
> 0.07
> 9.25
> 10.50
> 100.00
SELECT count(DISTINCT p) FROM prices WHERE p IN (10.50, 100.00, 9.250);
> 3

-- A key is a value: 1.5 and 1.50 are the same key.
CREATE TABLE keyed (k NUMERIC(6,2) PRIMARY KEY, v VARCHAR(5));
INSERT INTO keyed VALUES (1.5, 'a');
INSERT INTO keyed VALUES ('1.50', 'b');
> #-193
INSERT INTO keyed VALUES (01.500, 'c');
> #-193
SELECT k, v FROM keyed WHERE k = 1.50;
> 1.50|a

-- Arithmetic is exact; its result keeps every digit (and no trailing zero).
SELECT n + 0.01, n - 12345678901234567, n * 2 FROM money WHERE id = 1;
> 12345678901234567.9|0.89|24691357802469135.78
SELECT d * d FROM money WHERE id = 1;
> 1524157875049535257.50053345778750190521
SELECT 12345678901234567.89 + 1, -12345678901234567.89 - 0.01;
> 12345678901234568.89|-12345678901234567.9
SELECT 100000000000000000000 - 1;
> 99999999999999999999
SELECT n / 3 FROM money WHERE id = 1;
> 4115226300411522.63
UPDATE money SET n = n + 0.01 WHERE id = 2;
SELECT id FROM money WHERE n = 12345678901234567.89 ORDER BY id;
> 1
> 2

-- Integers stay integers; one that no longer fits is an overflow, not a double.
SELECT 9223372036854775807 - 1, 3 * 4, 7 / 2;
> 9223372036854775806|12|3
SELECT 9223372036854775807 + 1;
> #-158
SELECT -9223372036854775807 * 2;
> #-158

-- A text that is no number is a conversion error in arithmetic.
SELECT 'abc' + 1;
> #-157
SELECT '2.5' * 2;
> 5

-- SUM adds exact values exactly.
CREATE TABLE ledger (amount DECIMAL(22,2));
INSERT INTO ledger VALUES (12345678901234567.89), (0.02), (-0.9), (1000000000000000000.01);
SELECT sum(amount) FROM ledger;
> 1012345678901234567.02
SELECT sum(amount) FROM ledger WHERE amount < 1;
> -0.88
SELECT sum(amount) FROM ledger WHERE amount > 1000000;
> 1012345678901234567.9
SELECT sum(x) FROM (SELECT 1 AS x UNION ALL SELECT 2) q;
> 3
SELECT sum(amount) FROM ledger WHERE amount > 1e30;
> NULL

-- CAST to an exact type cuts to the scale (no rounding); an integer part too long is an
-- overflow, a text that is no number a conversion error.
SELECT CAST('1.239' AS NUMERIC(5,2)), CAST(-1.239 AS DECIMAL(5,2)), CAST('12345678901234567.899' AS NUMERIC(20,2));
> 1.23|-1.23|12345678901234567.89
SELECT CAST(1234 AS NUMERIC(5,2));
> #-158
SELECT CAST('abc' AS DECIMAL(5,2));
> #-157

-- A connection variable of an exact type keeps every digit of its value.
CREATE VARIABLE amount DECIMAL(30,2);
SET amount = 12345678901234567.89;
SELECT amount, amount + 0.01;
> 12345678901234567.89|12345678901234567.9
SET amount = '98765432109876543.21';
SELECT amount - 98765432109876543;
> 0.21
SET amount = 'lots';
> #-157
CREATE VARIABLE count_of INTEGER;
SET count_of = '42';
SELECT count_of + 1;
> 43

-- MOD, % and ABS: exact on exact values, an integer of integers, the remainder with the dividend's
-- sign; a divisor of 0 gives a null.
CREATE TABLE wide (id INTEGER PRIMARY KEY, n NUMERIC(40,5));
INSERT INTO wide VALUES (1, 12345678901234567.89), (2, -99999999999999999.99), (3, 123456789012345678901234567890.12345);
SELECT id, mod(n, 1000), n % 7, abs(n), mod(n, 0.1) FROM wide ORDER BY id;
> 1|567.89|0.89|12345678901234567.89|0.09
> 2|-999.99|-4.99|99999999999999999.99|-0.09
> 3|890.12345|0.12345|123456789012345678901234567890.12345|0.02345
SELECT mod(17, 10), 17 % 10, mod(-7, 3), mod(7, -3), -7 % 3, 17 % 10 % 4, mod(7.5, 2), mod(5, 0), 5 % 0;
> 7|7|-1|1|-1|3|1.5|NULL|NULL
SELECT abs(-17), abs(-2.5), abs(-9223372036854775808), abs(NULL), mod(NULL, 2);
> 17|2.5|9223372036854775808|NULL|NULL
SELECT mod('many', 2);
> #-157
