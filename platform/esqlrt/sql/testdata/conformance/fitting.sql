-- Every value stored takes its column's type: a text becomes the integer it spells or is refused,
-- an integer must lie in its type's range, a text must fit its column's length. INSERT ... VALUES,
-- INSERT ... SELECT and UPDATE fit alike.
CREATE TABLE f (id INTEGER PRIMARY KEY, small SMALLINT, tiny TINYINT, name VARCHAR(3), code CHAR(2), n NUMERIC(6,2));
INSERT INTO f (id, small, name) VALUES ('1', ' 42 ', 'abc');
INSERT INTO f (id, small) VALUES (2, '7.9');
INSERT INTO f (id, small) VALUES (3, 'abc');
> #-157
INSERT INTO f (id, small) VALUES (3, 32768);
> #-158
INSERT INTO f (id, tiny) VALUES (3, -1);
> #-158
INSERT INTO f (id, name) VALUES (3, 'abcdef');
> #-638
INSERT INTO f (id, code) VALUES (3, 123);
> #-638
-- An INTEGER column, key or not, takes no text that spells no number.
CREATE TABLE whole (id INTEGER PRIMARY KEY, n INTEGER);
INSERT INTO whole VALUES (1, 'abc');
> #-157
INSERT INTO whole VALUES ('abc', 1);
> #-157
INSERT INTO whole VALUES (2, ' 12 ');
SELECT id, n FROM whole;
> 2|12
INSERT INTO f (id, name, code) VALUES (3, 'xy    ', 'é1');
SELECT id, small, tiny, name, length(name), code, typeof(small) FROM f ORDER BY id;
> 1|42|NULL|abc|3|NULL|integer
> 2|7|NULL|NULL|NULL|NULL|integer
> 3|NULL|NULL|xy |3|é1|null
-- A text fits by its characters, however many bytes they take.
CREATE TABLE fit_chars (id INTEGER PRIMARY KEY, name VARCHAR(3));
INSERT INTO fit_chars VALUES (1, 'ab'), (2, 'abc'), (3, 'éé'), (4, 'éab'), (5, 'ab '), (6, 'abc  ');
INSERT INTO fit_chars VALUES (7, 'éabc');
> #-638
INSERT INTO fit_chars VALUES (7, 'abcd');
> #-638
SELECT id, name, length(name) FROM fit_chars ORDER BY id;
> 1|ab|2
> 2|abc|3
> 3|éé|2
> 4|éab|3
> 5|ab |3
> 6|abc|3

-- A query's rows are fitted to the columns they go to, by position.
CREATE TABLE src (a VARCHAR(20), b VARCHAR(20), c VARCHAR(20));
INSERT INTO src VALUES ('10', 'abc', '1.239'), ('11', 'abcd', '2'), ('x', 'a', '3');
INSERT INTO f (id, name, n) SELECT a, b, c FROM src WHERE a = '10';
INSERT INTO f (id, name, n) SELECT a, b, c FROM src WHERE a = '11';
> #-638
INSERT INTO f (id, name, n) SELECT a, b, c FROM src WHERE a = 'x';
> #-157
INSERT INTO f SELECT 12, '3', NULL, 'q', NULL, c FROM src WHERE a = '11';
INSERT INTO f (id, small) ON EXISTING UPDATE SELECT 12, '300' FROM src WHERE a = '11';
INSERT INTO f (id, small) ON EXISTING UPDATE SELECT 12, 99999 FROM src WHERE a = '11';
> #-158
SELECT id, small, name, n FROM f WHERE id >= 10 ORDER BY id;
> 10|NULL|abc|1.23
> 12|300|q|2.00

-- UPDATE fits the value it computes.
UPDATE f SET name = name || 'z' WHERE id = 10;
> #-638
UPDATE f SET small = small * 1000 WHERE id = 12;
> #-158
UPDATE f SET small = '12' || '3' WHERE id = 12;
SELECT small FROM f WHERE id = 12;
> 123

-- The string_rtruncation option Off cuts a text to its column's length instead.
SET TEMPORARY OPTION string_rtruncation = 'Off';
INSERT INTO f (id, name) VALUES (20, 'abcdef');
UPDATE f SET name = 'wxyz' WHERE id = 12;
SELECT id, name FROM f WHERE id IN (12, 20) ORDER BY id;
> 12|wxy
> 20|abc
SET TEMPORARY OPTION string_rtruncation = 'On';
INSERT INTO f (id, name) VALUES (21, 'abcdef');
> #-638

-- Division by zero is an error, whatever the operands' types.
SELECT 1 / 0;
> #-628
SELECT 1.5 / 0;
> #-628
SELECT 2 / 0.0;
> #-628
SELECT n / 0 FROM f WHERE id = 10;
> #-628
SELECT NULL / 0, 0 / 5, 7.0 / 2;
> NULL|0|3.5

-- CAST to an integer type: a text must spell a number, a fraction is cut, the type's range holds.
SELECT CAST('12' AS INTEGER), CAST(' -7.9 ' AS INT), CAST(2.5 AS SMALLINT), CAST(NULL AS BIGINT);
> 12|-7|2|NULL
SELECT CAST('abc' AS INT);
> #-157
SELECT CAST(70000 AS SMALLINT);
> #-158
