// The engine library's own translation unit; its contents come from the folder libraries.
