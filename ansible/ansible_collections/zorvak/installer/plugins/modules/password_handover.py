#!/usr/bin/python
# -*- coding: utf-8 -*-
# The documentation of the password_handover action (plugins/action/password_handover.py).
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: password_handover
short_description: Hands the database password to a waiting installer_run task
description:
  - Writes O(password) into the named pipe that an M(zorvak.installer.installer_run)
    task started under C(async) makes at its O(zorvak.installer.installer_run#module:handover_pipe)
    and waits at. It runs one command on the host, the password on that command's
    standard input - in no module's arguments, so in no C(AnsiballZ) or C(async) file,
    and never in a file.
version_added: "1.1.0"
options:
  path:
    description: The named pipe on the host.
    type: path
    required: true
  password:
    description: The database password. Give the task C(no_log) too.
    type: str
    required: true
  wait:
    description: Seconds to wait for the pipe to appear, and again for it to be read.
    type: int
    default: 60
attributes:
  check_mode:
    support: full
    details:
      - It changes nothing in check mode either; it only hands the password over.
  diff_mode:
    support: none
  action:
    support: full
author:
  - Zorvak
"""

EXAMPLES = r"""
- name: Start the installer, which waits for the password
  zorvak.installer.installer_run:
    executable: /var/lib/zorvak-installer/zorvak-installer
    workdir: /var/lib/zorvak-installer
    answers: {zorvak_id: F10001, db_user: asterisk}
    handover_pipe: /var/lib/zorvak-installer/.zorvak-db-password
  async: 7200
  poll: 0
  register: zorvak_job

- name: Hand it the password
  zorvak.installer.password_handover:
    path: /var/lib/zorvak-installer/.zorvak-db-password
    password: "{{ vault_zorvak_db_password }}"
  no_log: true
"""

RETURN = r"""
msg:
  description: Where the password went, or why it could not.
  returned: always
  type: str
"""
