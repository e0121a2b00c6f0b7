// Mach ports and messages on the simulated device, with the 64-bit platform's names, layouts and
// values. Port names are per process; deviced routes messages between processes.
#pragma once

#include <mach/kern_return.h>
#include <mach/message.h>
#include <mach/port.h>

#include <cstddef>
#include <cstdint>

extern "C" {

typedef mach_port_t task_t;
typedef mach_port_t ipc_space_t;
typedef mach_port_t vm_map_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_offset_t;
typedef uintptr_t vm_size_t;

#define TASK_BOOTSTRAP_PORT 4

#define VM_FLAGS_ANYWHERE 0x0001

// The calling process's own task port name.
mach_port_t mach_task_self(void);

kern_return_t task_get_special_port(task_t task, int which, mach_port_t *port);
kern_return_t mach_port_allocate(ipc_space_t task, mach_port_right_t right, mach_port_name_t *name);
kern_return_t mach_port_insert_right(ipc_space_t task, mach_port_name_t name, mach_port_t poly,
                                     mach_msg_type_name_t polyPoly);
kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name);
// Every name of the task's space and the rights it holds, in two arrays made with vm_allocate
// (the caller gives them back with vm_deallocate).
typedef mach_port_name_t *mach_port_name_array_t;
typedef mach_port_type_t *mach_port_type_array_t;
kern_return_t mach_port_names(ipc_space_t task, mach_port_name_array_t *names,
                              mach_msg_type_number_t *namesCount, mach_port_type_array_t *types,
                              mach_msg_type_number_t *typesCount);
typedef natural_t mach_port_urefs_t;
kern_return_t mach_port_get_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_urefs_t *refs);
kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_delta_t delta);
mach_msg_return_t mach_msg(mach_msg_header_t *msg, mach_msg_option_t option,
                           mach_msg_size_t sendSize, mach_msg_size_t receiveLimit,
                           mach_port_name_t receiveName, mach_msg_timeout_t timeout,
                           mach_port_name_t notify);
kern_return_t vm_allocate(vm_map_t task, vm_address_t *address, vm_size_t size, int flags);
kern_return_t vm_deallocate(vm_map_t task, vm_address_t address, vm_size_t size);

} // extern "C"
