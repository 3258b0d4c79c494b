CREATE TABLE IF NOT EXISTS `orvo_net_hist` (
  `net` varchar(64) NOT NULL COMMENT '网络标识',
  `date` char(8) NOT NULL COMMENT '日期(YYYYMMDD)',
  `prop` varchar(64) NOT NULL COMMENT '属性名称',
  `val` varchar(8) NOT NULL COMMENT '属性值',
  PRIMARY KEY (`net`, `date`, `prop`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='网络历史数据'
