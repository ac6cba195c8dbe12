-- The two tables of a venue's reservations database with every column the dispatcher's queries
-- name. Dates: a REAL column holds OLE dates, a TEXT column ISO 8601 text.
CREATE TABLE reserve (
  id INTEGER PRIMARY KEY, extranalcreated TEXT, showid INTEGER, firstname TEXT, lastname TEXT, date REAL,
  howdoyouknow TEXT, location TEXT, payed INTEGER,
  numberprice1 INTEGER, numberprice2 INTEGER, numberprice3 INTEGER, numberprice4 INTEGER, numberprice5 INTEGER,
  numberprice6 INTEGER, numberprice7 INTEGER, numberprice8 INTEGER, numberprice9 INTEGER, numberprice10 INTEGER,
  numberprice11 INTEGER, numberprice12 INTEGER, numberprice13 INTEGER, numberprice14 INTEGER,
  numberdisable INTEGER, printed INTEGER, nprinted INTEGER, dontmove INTEGER, printedlist TEXT, paydlist TEXT,
  prepaydlist TEXT);
CREATE TABLE show (
  showid INTEGER, title TEXT, capacity INTEGER,
  price1 REAL, price2 REAL, price3 REAL, price4 REAL, price5 REAL, price6 REAL, price7 REAL, price8 REAL, price9 REAL,
  price10 REAL, price11 REAL, price12 REAL, price13 REAL, price14 REAL,
  date, rclosed INTEGER, sn INTEGER, dirty INTEGER, deleted INTEGER, dontmap INTEGER, extrabitmapname TEXT,
  cna TEXT, cco TEXT, cad TEXT, ccp TEXT, cvi TEXT, cem TEXT, cte TEXT, cre TEXT, cot TEXT, cst TEXT,
  z INTEGER, zx1 INTEGER, zx2 INTEGER, zy1 INTEGER, zy2 INTEGER,
  pname1 TEXT, pname2 TEXT, pname3 TEXT, pname4 TEXT, pname5 TEXT, pname6 TEXT, pname7 TEXT, pname8 TEXT,
  pname9 TEXT, pname10 TEXT, pname11 TEXT, pname12 TEXT, pname13 TEXT, pname14 TEXT);
