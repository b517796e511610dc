-- database: CASE RESPECT, BLANK PADDING ON
-- Blank padding without the case rule: trailing blanks do not count, case does.
CREATE TABLE codes (code CHAR(10) PRIMARY KEY);
INSERT INTO codes VALUES ('ab'), ('AB');
INSERT INTO codes VALUES ('ab  ');
> #-193
SELECT count(*) FROM codes WHERE code = 'AB ';
> 1
SELECT code FROM codes ORDER BY code;
> ab
> AB
