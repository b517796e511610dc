-- database: BLANK PADDING ON
-- With blank padding, values compare as if the shorter had blanks up to the longer's length: keys,
-- =, ORDER BY, DISTINCT; the value keeps the blanks it was given. Case is ignored as well.
CREATE TABLE codes (code VARCHAR(10) PRIMARY KEY, n INT);
INSERT INTO codes VALUES ('ab', 1), ('ab!', 2), ('Cd  ', 3);
INSERT INTO codes VALUES ('AB   ', 4);
> #-193
SELECT n FROM codes WHERE code = 'ab    ';
> 1
SELECT n, length(code) FROM codes WHERE code = 'cd';
> 3|4
-- A character below the blank sorts before the value without it.
SELECT n FROM codes ORDER BY code;
> 1
> 2
> 3
SELECT count(*) FROM codes WHERE code < 'ab' || char(9);
> 0
SELECT count(*) FROM codes WHERE code > 'ab' || char(9) AND code < 'ab!';
> 1
CREATE TABLE tags (t VARCHAR(10));
INSERT INTO tags VALUES ('x'), ('x '), ('X  '), ('y');
SELECT count(DISTINCT t) FROM tags;
> 2
SELECT CASE WHEN 'a' = 'a   ' THEN 1 ELSE 0 END, CASE WHEN 'a ' < 'a' THEN 1 ELSE 0 END;
> 1|0
