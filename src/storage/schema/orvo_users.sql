CREATE TABLE IF NOT EXISTS `orvo_users` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `openid` varchar(128) NOT NULL COMMENT 'openid',
  `name` varchar(64) NOT NULL DEFAULT '' COMMENT '姓名',
  `phone` bigint NOT NULL DEFAULT 0 COMMENT '手机号',
  `rights` tinyint NOT NULL DEFAULT 0 COMMENT '权限: 0=只读; 1=读写',
  `memo` text DEFAULT NULL COMMENT '备注',
  `valid` tinyint NOT NULL DEFAULT 0 COMMENT '是否可用 0=不可用; 1=可用',
  `updated` bigint NOT NULL COMMENT '更新时间戳（毫秒）',
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_openid` (`openid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='用户表'
