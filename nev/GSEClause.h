#ifndef ZEZAVU_GSECLAUSE_H
#define ZEZAVU_GSECLAUSE_H

#include <string>

#include "Operators.h"

namespace zezavu {

class Array;
class Grid;

class GSEClause;

// What the grid-selection parser works on: the grid whose maps the
// expression names, and the clause the last parse built. Owns neither: the
// caller takes over the clause from get_gsec().
class gse_arg {
public:
    gse_arg() = default;
    explicit gse_arg(Grid* g) : _grid(g) {}
    virtual ~gse_arg() = default;

    void set_gsec(GSEClause* gsec) { _gsec = gsec; }
    GSEClause* get_gsec() { return _gsec; }
    void set_grid(Grid* g) { _grid = g; }
    Grid* get_grid() { return _grid; }
    void set_status(int stat) { _status = stat; }
    int get_status() { return _status; }

private:
    GSEClause* _gsec = nullptr;
    Grid* _grid = nullptr;
    int _status = 1;
};

// One grid selection: one or two conditions on the values of one map of a
// grid, turned into the range of map indices whose values meet them. The
// map belongs to the grid.
class GSEClause {
public:
    // One condition: map op value.
    GSEClause(Grid* grid, const std::string& map, double value, relop op);
    // Two conditions that must both hold.
    GSEClause(Grid* grid, const std::string& map, double value1, relop op1, double value2, relop op2);
    // Not for use: each throws InternalErr.
    GSEClause();
    GSEClause(const GSEClause& param);
    GSEClause& operator=(const GSEClause& rhs);
    virtual ~GSEClause() = default;

    bool OK() const;

    Array* get_map() const;
    void set_map(Array* map);
    std::string get_map_name() const;

    int get_start() const;
    void set_start(int start);
    int get_stop() const;
    void set_stop(int stop);

    // The map's values at the start and stop the clause began with, as text.
    std::string get_map_min_value() const;
    std::string get_map_max_value() const;

private:
    void m_init(Grid* grid, const std::string& map);
    void compute_indices();
    template <class T>
    void set_start_stop();
    template <class T>
    void set_map_min_max_value(T min, T max);

    Array* d_map = nullptr;
    double d_value1 = 0;
    double d_value2 = 0;
    relop d_op1 = vorn_nop_op;
    relop d_op2 = vorn_nop_op;
    int d_start = 0;
    int d_stop = 0;
    std::string d_map_min_value;
    std::string d_map_max_value;
};

}  // namespace zezavu

#endif  // ZEZAVU_GSECLAUSE_H
