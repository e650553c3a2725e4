-- The channel event log and the queue log as the same Asterisk leaves them beside
-- its cdr (tests/fixtures/asterisk_cdr.sql): MyISAM, latin1, Asterisk's own
-- columns. cel has peeraccount and extra, but not src, dst, channel, dstchannel,
-- eventextra and userfield, and indexes on uniqueid and linkedid only; queue_log
-- keeps the time as Asterisk's text with microseconds, has the old single data
-- column beside data1 to data5, and no index but its id. Loaded by the
-- benchmarks, which add their own rows.
CREATE TABLE cel (
  id int(11) NOT NULL AUTO_INCREMENT,
  eventtype varchar(30) NOT NULL,
  eventtime datetime NOT NULL,
  userdeftype varchar(255) NOT NULL,
  cid_name varchar(80) NOT NULL,
  cid_num varchar(80) NOT NULL,
  cid_ani varchar(80) NOT NULL,
  cid_rdnis varchar(80) NOT NULL,
  cid_dnid varchar(80) NOT NULL,
  exten varchar(80) NOT NULL,
  context varchar(80) NOT NULL,
  channame varchar(80) NOT NULL,
  appname varchar(80) NOT NULL,
  appdata varchar(80) NOT NULL,
  amaflags int(11) NOT NULL,
  accountcode varchar(20) NOT NULL,
  peeraccount varchar(20) NOT NULL,
  uniqueid varchar(150) NOT NULL,
  linkedid varchar(150) NOT NULL,
  peer varchar(80) NOT NULL,
  extra varchar(512) DEFAULT NULL,
  PRIMARY KEY (id),
  KEY uniqueid_index (uniqueid),
  KEY linkedid_index (linkedid)
) ENGINE=MyISAM DEFAULT CHARSET=latin1;

CREATE TABLE queue_log (
  id bigint(20) unsigned NOT NULL AUTO_INCREMENT,
  time varchar(26) NOT NULL DEFAULT '',
  callid varchar(40) NOT NULL DEFAULT '',
  queuename varchar(20) NOT NULL DEFAULT '',
  agent varchar(20) NOT NULL DEFAULT '',
  event varchar(20) NOT NULL DEFAULT '',
  data varchar(100) NOT NULL DEFAULT '',
  data1 varchar(40) NOT NULL DEFAULT '',
  data2 varchar(40) NOT NULL DEFAULT '',
  data3 varchar(40) NOT NULL DEFAULT '',
  data4 varchar(40) NOT NULL DEFAULT '',
  data5 varchar(40) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=MyISAM DEFAULT CHARSET=latin1;
