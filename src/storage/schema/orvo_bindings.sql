CREATE TABLE IF NOT EXISTS `orvo_bindings` (
  `id` bigint NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `user` varchar(64) NOT NULL COMMENT '用户(登录名或手机号)',
  `network` varchar(64) NOT NULL COMMENT '网络标识, *=全部网络',
  `role` varchar(16) NOT NULL COMMENT 'viewer、ranger或admin',
  `created_by` varchar(64) NOT NULL DEFAULT '' COMMENT '设置人',
  `updated` bigint NOT NULL COMMENT '更新时间(毫秒级时间戳)',
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_user_network` (`user`, `network`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='用户在各网络的角色'
