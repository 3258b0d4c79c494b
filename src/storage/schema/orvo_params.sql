CREATE TABLE IF NOT EXISTS `orvo_params` (
  `name` varchar(128) NOT NULL COMMENT '键名',
  `value` varchar(128) DEFAULT NULL COMMENT '键值',
  `updated` bigint NOT NULL COMMENT '更新时间戳（毫秒）',
  PRIMARY KEY (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='统计参数'
