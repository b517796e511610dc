-- database: COLLATION UCA
-- A national column's length counts characters, however many bytes they take in the file, when the
-- value is stored and when its change is written to the log at commit.
CREATE TABLE nat (id INTEGER PRIMARY KEY, fixed NCHAR(10), free NVARCHAR(3));
INSERT INTO nat VALUES (1, 'ääääää', N'€üŌ');
INSERT INTO nat VALUES (2, 'ääääääääää', 'ŌŌŌ');
INSERT INTO nat VALUES (3, 'ääääääääääö', 'a');
> #-638
COMMIT;
UPDATE nat SET free = 'öö' WHERE id = 2;
COMMIT;
SELECT id, fixed, length(fixed), free, length(free) FROM nat ORDER BY id;
> 1|ääääää|6|€üŌ|3
> 2|ääääääääää|10|öö|2
